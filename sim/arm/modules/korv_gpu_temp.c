// SPDX-License-Identifier: GPL-2.0
/*
 * A test driver for the emulated BMC: it binds the GPU temperature
 * device's I2C name ("nvidia_tesla_hwmon"), which the cooling governor
 * creates through new_device on the GPU buses and for which the kernel has
 * no driver, and reads the emulated board's sensor at that address, a
 * QEMU tmp105: its temperature register (0), a big-endian word whose top
 * 12 bits are degrees Celsius in sixteenths. It registers the hwmon device
 * whose temp1_input the governor reads.
 */
#include <linux/err.h>
#include <linux/hwmon.h>
#include <linux/i2c.h>
#include <linux/module.h>

#define KORV_GPU_TEMP_REG 0x00

static int korv_gpu_temp_read(struct device *dev,
			      enum hwmon_sensor_types type, u32 attr,
			      int channel, long *val)
{
	struct i2c_client *client = dev_get_drvdata(dev);
	s32 word;

	if (type != hwmon_temp || attr != hwmon_temp_input)
		return -EOPNOTSUPP;
	word = i2c_smbus_read_word_swapped(client, KORV_GPU_TEMP_REG);
	if (word < 0)
		return word;
	/* Millidegrees: the signed word is 1/256 degree per unit. */
	*val = ((s16)word >> 4) * 1000 / 16;
	return 0;
}

static umode_t korv_gpu_temp_visible(const void *data,
				     enum hwmon_sensor_types type, u32 attr,
				     int channel)
{
	return type == hwmon_temp && attr == hwmon_temp_input ? 0444 : 0;
}

static const struct hwmon_channel_info *korv_gpu_temp_info[] = {
	HWMON_CHANNEL_INFO(temp, HWMON_T_INPUT),
	NULL
};

static const struct hwmon_ops korv_gpu_temp_ops = {
	.is_visible = korv_gpu_temp_visible,
	.read = korv_gpu_temp_read,
};

static const struct hwmon_chip_info korv_gpu_temp_chip = {
	.ops = &korv_gpu_temp_ops,
	.info = korv_gpu_temp_info,
};

static int korv_gpu_temp_probe(struct i2c_client *client)
{
	struct device *hwmon;

	/* No answer at the address: no device to bind. */
	if (i2c_smbus_read_word_swapped(client, KORV_GPU_TEMP_REG) < 0)
		return -ENODEV;
	hwmon = devm_hwmon_device_register_with_info(&client->dev,
						     "korv_gpu_temp", client,
						     &korv_gpu_temp_chip,
						     NULL);
	return PTR_ERR_OR_ZERO(hwmon);
}

static const struct i2c_device_id korv_gpu_temp_ids[] = {
	{ "nvidia_tesla_hwmon", 0 },
	{ }
};
MODULE_DEVICE_TABLE(i2c, korv_gpu_temp_ids);

static struct i2c_driver korv_gpu_temp_driver = {
	.driver = {
		.name = "korv_gpu_temp",
	},
	.probe_new = korv_gpu_temp_probe,
	.id_table = korv_gpu_temp_ids,
};
module_i2c_driver(korv_gpu_temp_driver);

MODULE_DESCRIPTION("Test driver: the GPU temperature device of the emulated BMC");
MODULE_LICENSE("GPL");
